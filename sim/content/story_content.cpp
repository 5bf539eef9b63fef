// The game's story objects: region volumes whose story traits run a story action when a character
// enters them, and the game story that asks for its own chapter notification on the HUD.
#include <iostream>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

UObject*& main_story() {
    static UObject* story = nullptr;
    return story;
}

// The soft path part of the story's chapter widget class ({weak pointer, path}).
FSoftObjectPath* chapter_path(UObject* story) {
    auto* property = CastField<FSoftClassProperty>(story->GetPropertyByNameInChain(u"ChapterNotificationWidgetClass"));
    return reinterpret_cast<FSoftObjectPath*>(static_cast<uint8*>(property->ContainerPtrToValuePtr<void>(story)) + 8);
}

}  // namespace

void register_story_content() {
    UClass* actor = find_class(u"/Script/Engine.Actor");
    E::ClassBuilder(u"/Script/Vek.RegionVolume", actor).finish();
    UClass* trait = E::ClassBuilder(u"/Script/Vek.RegionTrait", nullptr).add(E::Prop::Int(u"SimHandled"), CPF_None).finish();
    E::FunctionBuilder(trait, u"BP_HandleCharacterEnteringRegion")
        .param(E::Prop::Object(u"Character", nullptr))
        .body([](UObject* self, E::Parms&) {
            ++E::fields(self).ref<int32>(u"SimHandled");
            std::string name;
            for (char16_t c : self->GetClassPrivate()->GetName()) name.push_back(static_cast<char>(c));
            std::cout << "sim story-action " << name << " ran" << std::endl;
        })
        .finish();
    for (const char16_t* path : {u"/Script/Angelscript.RegionTrait_Story_ChangeToChapter1", u"/Script/Angelscript.RegionTrait_Story_Cinematic_FireMages",
                                 u"/Script/Angelscript.RegionTrait_Story_Quest_OrcEnclaveFight", u"/Script/Angelscript.RegionTrait_Story_Other"}) {
        E::ClassBuilder(path, trait).finish();
    }
    UClass* story = E::ClassBuilder(u"/Script/Vek.GameStory", actor)
                        .add(E::Prop::SoftClass(u"ChapterNotificationWidgetClass", nullptr))
                        .add(E::Prop::Int(u"SimChapterShown"), CPF_None)
                        .finish();
    // The game's own request: shows its chapter widget when it has a class.
    E::FunctionBuilder(story, u"RequestChapterHUDNotification")
        .body([](UObject* self, E::Parms&) {
            if (!chapter_path(self)->IsNull()) ++E::fields(self).ref<int32>(u"SimChapterShown");
        })
        .finish();
    E::FunctionBuilder(story, u"GetMainStory")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .ret(E::Prop::Object(u"", story))
        .body([](UObject*, E::Parms& p) { p.set<UObject*>(u"ReturnValue", main_story()); })
        .finish();
}

void make_main_story(UObject* story) {
    main_story() = story;
    chapter_path(story)->SetPath(u"/Game/UI/Notifications/HighNotifications/W_Notification_NewChapter_2.W_Notification_NewChapter_2_C");
}

std::string story_chapter_class(UObject* story) {
    FSoftObjectPath* path = chapter_path(story);
    if (path->IsNull()) return "None";
    const FString value = path->ToString();
    std::string text;
    for (char16_t c : value.View()) text.push_back(static_cast<char>(c));
    return text;
}

}  // namespace VekSim
